// Placeholder until the generator writes this file from the dispatcher's table and the records'
// schemas. Every name is open here; the generated file narrows them.
/* eslint-disable @typescript-eslint/no-explicit-any */
export type CommandName = string;
export type CommandArgs = Record<string, Record<string, unknown>>;
export type CommandResult = Record<string, any>;
export type EventName = string;
export type EventPayload = Record<string, any>;
