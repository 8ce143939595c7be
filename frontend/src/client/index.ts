// The typed client of the engine's commands and events. `invoke` and `listen` are the only ways a
// store reaches the engine; the command and event maps come from the generated types.
import { shell_client, type EngineEvent } from "./transport";
import type { CommandArgs, CommandResult, CommandName, EventName, EventPayload } from "./generated";
import { EngineError } from "./errors";

export { EngineError } from "./errors";
export type { CommandArgs, CommandResult, CommandName, EventName, EventPayload } from "./generated";

export async function invoke<K extends CommandName>(
  name: K,
  // An empty record fits the arguments exactly when none of them is required.
  // eslint-disable-next-line @typescript-eslint/no-empty-object-type
  ...args: {} extends CommandArgs[K] ? [CommandArgs[K]?] : [CommandArgs[K]]
): Promise<CommandResult[K]> {
  try {
    return (await shell_client().invoke(name, args[0] ?? {})) as CommandResult[K];
  } catch (e) {
    throw EngineError.from(name, e);
  }
}

export function listen<E extends EventName>(
  event: E,
  handler: (payload: EventPayload[E]) => void,
): Promise<() => void> {
  return shell_client().listen(event, (e: EngineEvent) => handler(e.payload as EventPayload[E]));
}
