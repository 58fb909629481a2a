export function Badge() { return <span id="badge">badge</span>; }
