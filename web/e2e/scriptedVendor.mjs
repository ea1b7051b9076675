/**
 * A scripted OpenAI-compatible vendor on loopback for the agent's browser
 * tests and the chat bench. Each script is picked by a key that the
 * conversation's user messages contain; its steps answer the model requests
 * of one turn in order (the n-th request after that message gets step n,
 * the last step repeating). Steps stream their text in small pieces, slowly
 * when asked, and may call tools. A step with `hold` (a promise) starts
 * answering once it settles, and one with `pauseAfter` (n pieces) and
 * `resume` (a promise) stops there until it settles, so a test can look at
 * the page while a request is still open; `onPiece` hears each piece as it
 * is written. Image requests answer the list given to `images`. Every chat
 * request is kept, so a test can look at what reached the vendor.
 */
import { createServer } from "node:http";

export const VENDOR_KEY = "sk-e2e-agent-0123456789";
export const VENDOR_MODEL = "e2e-agent-model";

const textOf = (content) =>
  typeof content === "string" ? content : Array.isArray(content) ? content.map((p) => p?.text ?? "").join("") : "";

/** The step index: how many model turns already answered since the person's message (the loop's nudges do not restart it). */
function turnPosition(messages, key) {
  let asked = -1;
  messages.forEach((m, i) => {
    if (m.role === "user" && textOf(m.content).includes(key)) asked = i;
  });
  return messages.slice(asked + 1).filter((m) => m.role === "assistant").length;
}

let callCounter = 0;
export const toolCall = (name, args) => ({
  id: `call_${++callCounter}`,
  type: "function",
  function: { name, arguments: typeof args === "string" ? args : JSON.stringify(args) },
});

export function startScriptedVendor() {
  const scripts = [];
  const seen = [];
  let images = [];
  const sockets = new Set();

  function pick(messages) {
    const users = messages.filter((m) => m.role === "user").map((m) => textOf(m.content));
    const last = users[users.length - 1] ?? "";
    // The newest user message decides; nudges of the loop are user messages too, so fall back to earlier ones.
    for (const text of [last, ...users.slice(0, -1).reverse()]) {
      const found = scripts.find((s) => text.includes(s.key));
      if (found) return found;
    }
    return null;
  }

  async function stream(res, step) {
    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache", Connection: "keep-alive" });
    const send = (delta, extra = {}) =>
      res.write(`data: ${JSON.stringify({ id: "x", object: "chat.completion.chunk", choices: [{ index: 0, delta, ...extra }] })}\n\n`);
    const pieces = step.pieces ?? (step.content ? Array.from(step.content.matchAll(/[\s\S]{1,4}/g), (m) => m[0]) : []);
    for (const [i, piece] of pieces.entries()) {
      send({ content: piece });
      step.onPiece?.(piece, i);
      if (i + 1 === step.pauseAfter) await step.resume;
      if (step.delayMs) await new Promise((r) => setTimeout(r, step.delayMs));
      if (res.destroyed) return;
    }
    if (step.closeEarly) {
      res.destroy();
      return;
    }
    (step.tool_calls ?? []).forEach((call, index) => send({ tool_calls: [{ index, ...call }] }));
    send({}, { finish_reason: step.tool_calls ? "tool_calls" : "stop" });
    res.write(`data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 100, completion_tokens: 20, total_tokens: 120 } })}\n\n`);
    res.write("data: [DONE]\n\n");
    res.end();
  }

  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const raw = Buffer.concat(chunks).toString("utf8");
      const json = (status, value) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(value));
      };
      if (req.url?.endsWith("/models")) return json(200, { data: [{ id: VENDOR_MODEL }] });
      if (req.url?.endsWith("/images/generations")) return json(200, { created: 0, data: images });
      if (!req.url?.endsWith("/chat/completions")) return json(404, { error: { message: "no route" } });
      let body;
      try {
        body = JSON.parse(raw);
      } catch {
        return json(400, { error: { message: "bad json" } });
      }
      seen.push(body);
      const messages = Array.isArray(body.messages) ? body.messages : [];
      const script = pick(messages);
      const steps = script?.steps ?? [{ content: "好的。" }];
      const step = steps[Math.min(script === null ? 0 : turnPosition(messages, script.key), steps.length - 1)];
      const resolved = typeof step === "function" ? step(messages) : step;
      if (resolved.hold) await resolved.hold;
      if (body.stream) return stream(res, resolved);
      json(200, {
        id: "x",
        object: "chat.completion",
        choices: [{ index: 0, message: { role: "assistant", content: resolved.content ?? null, ...(resolved.tool_calls ? { tool_calls: resolved.tool_calls } : {}) }, finish_reason: "stop" }],
        usage: { prompt_tokens: 100, completion_tokens: 20 },
      });
    });
  });
  server.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () =>
      resolve({
        base: `http://127.0.0.1:${server.address().port}`,
        seen,
        /** Answers turns whose user message contains `key` with `steps`. */
        script(key, steps) {
          scripts.unshift({ key, steps });
        },
        /** What the next image requests answer: OpenAI-style entries ({b64_json}, {url}, ...). */
        images(list) {
          images = list;
        },
        close() {
          for (const socket of sockets) socket.destroy();
          return new Promise((r) => server.close(r));
        },
      }),
    );
  });
}
