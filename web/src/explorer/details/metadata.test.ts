import { describe, expect, it } from "vitest";
import { metadataStatus, type MetadataView } from "./metadata";

const view = (fields: Partial<MetadataView>): MetadataView => ({ metadata: [], ...fields });
const subjects = { metadataKind: "subjects", contentJson: '["合同"]' };

describe("the metadata badge", () => {
  it.each([
    ["no record", "a.docx", null, "unindexed"],
    ["a fresh import (state none, nothing written)", "a.docx", view({ aiState: "none" }), "unindexed"],
    ["a file waiting for processing", "a.docx", view({ aiState: "pending" }), "unindexed"],
    ["an older view without a state", "a.docx", view({}), "unindexed"],
    ["processing that ended without metadata", "a.docx", view({ aiState: "failed" }), "failed"],
    ["a document type but no rows", "a.docx", view({ aiState: "none", docType: "合同" }), "failed"],
    ["rows for a document", "a.docx", view({ metadata: [subjects] }), "complete"],
    ["an image without text read", "a.png", view({ metadata: [subjects] }), "partial"],
    ["an image with text read", "a.png", view({ metadata: [subjects, { metadataKind: "ocr" }] }), "complete"],
  ] as const)("%s → %s", (_what, name, given, status) => {
    expect(metadataStatus(name, given)).toBe(status);
  });
});
