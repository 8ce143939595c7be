// How the inspector names an exchange's TLS: decrypted, a tunnel passed through or refused, or a
// certificate the client rejected.
import type { RequestFailure, RequestStatus } from "../../client/generated";

export type TlsState = "none" | "decrypted" | "tunnel" | "tunnelRefused" | "certificateRejected";

// What the record says about TLS. A CONNECT row is the tunnel itself: the proxy records one only
// when it did not decrypt the tunnel (passed through, refused before it opened) or when the client
// refused the proxy's certificate. Requests read inside a decrypted tunnel are https rows of their
// own method.
export function tls_state(r: {
  method: string;
  url: string;
  status: RequestStatus;
  failure: RequestFailure | null;
}): TlsState {
  if (!/^(https|wss):/i.test(r.url)) return "none";
  if (r.method.toUpperCase() !== "CONNECT") return "decrypted";
  if (r.failure === "certificateRejected") return "certificateRejected";
  return r.status === "blocked" ? "tunnelRefused" : "tunnel";
}
