// The module hooks of record-loads.mjs: posts the URL of every module loaded through the ES
// module loader (import statements and import(), CommonJS files imported that way included).
let port = null;

export function initialize(data) {
  port = data.port;
}

export async function load(url, context, nextLoad) {
  port.postMessage(url);
  return nextLoad(url, context);
}
