// Anchor so the fakes library always has a translation unit.
