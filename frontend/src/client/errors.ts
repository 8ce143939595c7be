// An engine refusal as the page sees it: the command that failed and the engine's own words.
import { PROXY_ERRORS, type ProxyErrorType } from "./generated";

export class EngineError extends Error {
  readonly command: string;
  readonly code: string | undefined; // the error's "type"
  readonly raw: unknown;
  // The command is not part of this build (the dispatcher's own refusal, which names the
  // command): a view says so in its words instead of showing an internal name.
  readonly unavailable: boolean;

  constructor(command: string, message: string, code: string | undefined, raw: unknown) {
    super(message);
    this.name = "EngineError";
    this.command = command;
    this.code = code;
    this.raw = raw;
    this.unavailable = message === `${command} is not available in this build`;
  }

  static from(command: string, raw: unknown): EngineError {
    if (raw instanceof EngineError) return raw;
    if (typeof raw === "string") return new EngineError(command, raw, undefined, raw);
    if (raw instanceof Error) return new EngineError(command, raw.message, undefined, raw);
    if (raw && typeof raw === "object") {
      const o = raw as Record<string, unknown>;
      const code = typeof o.type === "string" ? o.type : undefined;
      const detail = typeof o.message === "string" ? o.message : undefined;
      return new EngineError(command, engine_words(code, detail) ?? JSON.stringify(raw), code, raw);
    }
    return new EngineError(command, String(raw), undefined, raw);
  }
}

// The text the engine itself prints for a `ProxyError` {"type", "message"?}: its kind's words, then
// the message. An unknown kind keeps the message, or shows its type.
export function engine_words(type: string | undefined, message: string | undefined): string | undefined {
  const known =
    type !== undefined && Object.hasOwn(PROXY_ERRORS, type) ? PROXY_ERRORS[type as ProxyErrorType] : undefined;
  if (known) return known.carriesText ? known.prefix + (message ?? "") : known.prefix;
  return message ?? type;
}
