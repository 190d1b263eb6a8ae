export function ReloadIcon({ size = 16, className }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      class={className}
      fill="none"
      stroke="currentColor"
      stroke-width="1.7"
      stroke-linecap="round"
      stroke-linejoin="round"
    >
      <path d="M20 11.5A8 8 0 1 1 17.7 6" />
      <path d="M20 4v4.5h-4.5" />
    </svg>
  );
}
