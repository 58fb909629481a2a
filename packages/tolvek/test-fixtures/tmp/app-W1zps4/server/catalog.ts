"server-only";
const secret = "TOP-SECRET-CATALOG";
export const lookUp = (id: string): string => `${secret} </script> #${id}`;
