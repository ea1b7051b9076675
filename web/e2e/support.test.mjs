/**
 * The browser tests' own support: a program that ends on a sanitizer report
 * (a stand-in with a use-after-free in its teardown) fails the test that
 * stops it, with the whole report, stacks included, in the failure.
 */
import { after, describe, it } from "node:test";
import assert from "node:assert/strict";
import { startServeHost, stop, tempDirs } from "./support.mjs";

const faulty = process.env.KW_SANITIZER_FAULT_BIN;

describe("a program stopped by a test", { skip: faulty === undefined && "KW_SANITIZER_FAULT_BIN is not set" }, () => {
  const temp = tempDirs();
  after(() => temp.removeAll());

  it("fails the test with the sanitizer's whole report when it faults while ending", async () => {
    const host = await startServeHost(faulty, temp.make("kw-e2e-fault-"), {}, 0, { codeUnused: true });
    await assert.rejects(stop(host.child), (error) => {
      assert.match(error.message, /heap-use-after-free/);
      assert.match(error.message, /#1 0x[0-9a-f]+/);
      assert.match(error.message, /SUMMARY: AddressSanitizer/);
      return true;
    });
  });
});
