export function load() { return { format: () => 1 }; }
