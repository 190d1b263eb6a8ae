export function PillButton({ variant = 'primary', className, type = 'button', class: _ignored, ...rest }) {
  const classes = `pillbtn pillbtn-${variant}${typeof className === 'string' && className !== '' ? ` ${className}` : ''}`;
  // Type and class come last so nothing passed through replaces them.
  return <button {...rest} type={type} class={classes} />;
}
