/** Small builders for the JSON Schemas of tool arguments. */

export const objectSchema = (properties: Record<string, unknown>, required: string[] = []) => ({ type: "object", properties, required });
export const stringSchema = (description: string) => ({ type: "string", description });
export const numberSchema = (description: string, extra: Record<string, unknown> = {}) => ({ type: "number", description, ...extra });
export const listSchema = (description: string, items: Record<string, unknown> = { type: "string" }) => ({ type: "array", items, description });
