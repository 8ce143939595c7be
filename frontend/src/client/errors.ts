// An engine refusal as the page sees it: the command that failed and the engine's own words.
export class EngineError extends Error {
  readonly command: string;
  readonly code: string | undefined; // the error's "type"
  readonly raw: unknown;

  constructor(command: string, message: string, code: string | undefined, raw: unknown) {
    super(message);
    this.name = "EngineError";
    this.command = command;
    this.code = code;
    this.raw = raw;
  }

  static from(command: string, raw: unknown): EngineError {
    if (raw instanceof EngineError) return raw;
    if (typeof raw === "string") return new EngineError(command, raw, undefined, raw);
    if (raw && typeof raw === "object") {
      const o = raw as Record<string, unknown>;
      // The engine's error JSON is {"type", "message"?}; a kind without text shows its type.
      const message =
        typeof o.message === "string" ? o.message : typeof o.type === "string" ? o.type : JSON.stringify(raw);
      const code = typeof o.type === "string" ? o.type : undefined;
      return new EngineError(command, message, code, raw);
    }
    if (raw instanceof Error) return new EngineError(command, raw.message, undefined, raw);
    return new EngineError(command, String(raw), undefined, raw);
  }
}
