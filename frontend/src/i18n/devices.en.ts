// English texts of the HTTPS, certificate, devices and MCP pages, and the first-start steps.
export const devices_en = {} as const;
