// Shared by pages on both sides: plain data and helpers, nothing server-only.
export const blogTagline = "Notes from the tolvek team";
