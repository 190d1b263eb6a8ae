// The logo travels inside the page script, so it needs no file of its own.
const LOGO_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="122" height="129" viewBox="0 0 122 129">' +
  '<path fill="#1c1c1b" d="M14.5 129A14.5 14.5 0 0 1 0 114.5V61A61 61 0 0 1 70 0.7' +
  'A14.5 14.5 0 0 1 65.7 29.3A32 32 0 0 0 29 61V114.5A14.5 14.5 0 0 1 14.5 129Z"/>' +
  '<path fill="#007078" d="M107.5 129A14.5 14.5 0 0 1 93 114.5V66L83 40L122 12V114.5' +
  'A14.5 14.5 0 0 1 107.5 129Z"/>' +
  '</svg>';

export const LOGO_IMAGE = `data:image/svg+xml,${encodeURIComponent(LOGO_SVG)}`;
