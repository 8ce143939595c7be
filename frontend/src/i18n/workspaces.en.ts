// English texts of the workspaces, scenarios and bundles.
export const workspaces_en = {} as const;
