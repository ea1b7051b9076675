/**
 * What the frame needs of the AI configuration: whether any model is bound,
 * and the one chat call that the workspace dialog and the error reporter
 * make. Both go through the routing and the inference client.
 */
import { chatForScenario as chatThroughClient } from "./inference/client";
import type { ChatMessage } from "./inference/types";
import { getModelForScenario } from "./scenarios";

export { hasAnyActiveModel } from "./vendors";
export { getModelForScenario };

export interface ChatRequest {
  scenario: string;
  messages: ChatMessage[];
  temperature?: number;
  maxTokens?: number;
}

/** The reply text of the scenario's model; an unconfigured scenario fails with kind no-config. */
export async function chatForScenario(request: ChatRequest): Promise<string> {
  const options = {
    ...(request.temperature === undefined ? {} : { temperature: request.temperature }),
    ...(request.maxTokens === undefined ? {} : { maxTokens: request.maxTokens }),
  };
  return (await chatThroughClient(request.scenario, request.messages, options)).content;
}
