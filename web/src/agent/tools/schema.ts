/** Small builders for the JSON Schemas of tool arguments. */
import { z } from "zod";

export const objectSchema = (properties: Record<string, unknown>, required: string[] = []) => ({ type: "object", properties, required });
export const stringSchema = (description: string) => ({ type: "string", description });
export const numberSchema = (description: string, extra: Record<string, unknown> = {}) => ({ type: "number", description, ...extra });
export const listSchema = (description: string, items: Record<string, unknown> = { type: "string" }) => ({ type: "array", items, description });

/**
 * The zod check of the types a tool's argument schema declares: each value
 * present must be of its declared type, and so must each element of a list
 * and each declared field of an object. Presence, ranges and enumerations are
 * left to the handler, which answers them with its own texts (a missing path,
 * a number clamped into range); a value of another type never reaches it.
 */
export function typeCheckOf(schema: unknown): z.ZodType {
  if (typeof schema !== "object" || schema === null) return z.unknown();
  const declared = schema as { type?: unknown; items?: unknown; properties?: unknown };
  switch (declared.type) {
    case "string":
      return z.string();
    case "number":
    case "integer":
      return z.number();
    case "boolean":
      return z.boolean();
    case "array":
      return z.array(typeCheckOf(declared.items));
    case "object": {
      const properties = typeof declared.properties === "object" && declared.properties !== null ? declared.properties : {};
      // Keys the schema does not declare are refused only at the top, by name (see the tool table).
      return z.looseObject(Object.fromEntries(Object.entries(properties).map(([key, value]) => [key, typeCheckOf(value).optional()])));
    }
    default:
      return z.unknown();
  }
}
