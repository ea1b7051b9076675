import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { StartFailure } from "./StartFailure";

describe("a start that could not read what the program keeps", () => {
  it.each([
    ["the data folder's disk is full: page store: disk I/O error", /磁盘已满.*没有丢失/],
    ["page store: database or disk is full", /磁盘已满.*没有丢失/],
    ["page store: unable to open database file", /无法读取本机数据\(page store: unable to open database file\).*没有丢失/],
  ])("%s: says so, and that nothing is lost, instead of a sign-in form", (reason, said) => {
    render(<StartFailure reason={reason} />);
    expect(screen.getByRole("alert").textContent).toMatch(said);
    expect(screen.getByRole("button", { name: "重试" })).toBeTruthy();
  });
});
