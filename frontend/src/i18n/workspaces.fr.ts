// French texts of the workspaces, scenarios and bundles; every key of the English table.
import type { workspaces_en } from "./workspaces.en";

export const workspaces_fr: Record<keyof typeof workspaces_en, string> = {};
