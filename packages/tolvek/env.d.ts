// Ambient declarations for an app's sources: style sheets imported for their effect, and CSS
// files as modules. Reference them once, for example from the app's tolvek-env.d.ts:
//   /// <reference types="tolvek/env" />
declare module "*.css" {
  const styles: Record<string, string>;
  export default styles;
}
