import { it } from "vitest";
import { makeEditor } from "../testEditor";
it("deep", () => {
  const e = makeEditor("");
  for (const md of ["- ".repeat(400) + "x\n", ">".repeat(800) + " x\n", "> ".repeat(800) + "x\n"]) {
    try { const toks = e.markdown!.instance.lexer(md); console.log("lex ok", toks.length); } catch (err) { console.log("lex fail", String(err)); }
    try { const j = e.markdown!.parse(md); console.log("parse ok", JSON.stringify(j).length); 
      try { e.commands.setContent(j); console.log("set ok", e.state.doc.content.size); } catch (err) { console.log("set fail", String(err), (err as Error).stack?.split("\n").slice(0,8).join("|")); }
    } catch (err) { console.log("parse fail", String(err), (err as Error).stack?.split("\n").slice(0,8).join("|")); }
  }
});
