// The model is offered the whole table: forty tools, each with its definition and handler.
import { describe, expect, it } from "vitest";
import { fullToolTable, handlerOf, TOOL_NAMES } from "./table";

describe("the tool table", () => {
  it("offers all forty tools, each defined once and handled, in the table's order", () => {
    const offered = fullToolTable().map((tool) => tool.function.name);
    expect(offered).toEqual([...TOOL_NAMES]);
    expect(new Set(offered).size).toBe(40);
    expect(TOOL_NAMES.filter((name) => handlerOf(name) === undefined)).toEqual([]);
  });
});
