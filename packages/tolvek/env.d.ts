// Ambient declarations for an app's sources: style sheets imported for their effect, and CSS
// files as modules. Reference them once, for example from the app's tolvek-env.d.ts:
//   /// <reference types="tolvek/env" />
declare module "*.css" {
  const styles: Record<string, string>;
  export default styles;
}

// CSS Modules: the default export maps each class of the style sheet to its scoped name.
declare module "*.module.css" {
  const classes: { readonly [className: string]: string };
  export default classes;
}
