// The package root holds types only (index.d.ts); this empty module lets a plain import of
// "tolvek" resolve too.
"use strict";

module.exports = {};
