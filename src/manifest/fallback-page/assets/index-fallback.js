// Stand-in used only when the page build is not available: an empty, transparent page.
document.getElementById("root");
