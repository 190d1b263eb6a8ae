// The logo travels inside the page script, so it needs no file of its own.
const LOGO_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="122" height="129" viewBox="0 0 122 129">' +
  '<path fill="#1c1c1b" d="M14.5 129A14.5 14.5 0 0 1 0 114.5V61A61 61 0 0 1 55.68 0.23' +
  'A14.5 14.5 0 0 1 58.21 29.12A32 32 0 0 0 29 61V114.5A14.5 14.5 0 0 1 14.5 129Z"/>' +
  '<path fill="#007078" d="M107.5 129A14.5 14.5 0 0 1 93 114.5V61A32 32 0 0 0 70.89 30.57' +
  'L79.85 2.99A61 61 0 0 1 122 61V114.5A14.5 14.5 0 0 1 107.5 129Z"/>' +
  '</svg>';

export const LOGO_IMAGE = `data:image/svg+xml,${encodeURIComponent(LOGO_SVG)}`;
