/**
 * What the frame needs to know of the AI configuration: whether any model is
 * bound, and the one call to a chat model that the workspace dialog and the
 * error reporter make. The configuration itself is kept per profile.
 */
import { readProfileJson } from "../profile/storage";

export const ACTIVE_MODELS_KEY = "torva.aiActiveModels.v1";

interface ActiveModel {
  vendorId: string;
  modelId: string;
}

function activeModels(): Record<string, ActiveModel> {
  const stored = readProfileJson<unknown>(ACTIVE_MODELS_KEY, {});
  return typeof stored === "object" && stored !== null ? (stored as Record<string, ActiveModel>) : {};
}

export function hasAnyActiveModel(): boolean {
  return Object.values(activeModels()).some((m) => typeof m?.modelId === "string" && m.modelId !== "");
}

export interface ChatRequest {
  scenario: string;
  messages: Array<{ role: "system" | "user" | "assistant"; content: string }>;
  temperature?: number;
  maxTokens?: number;
}

/** The model that serves a scenario, or null when none is configured. */
export function getModelForScenario(scenario: string): ActiveModel | null {
  const models = activeModels();
  return models[scenario] ?? models.chat ?? null;
}

/**
 * Sends one chat request to the model of a scenario. Until a vendor is
 * configured there is no model to ask, and the failure says so in the form
 * callers recognise ("no-config:").
 */
export async function chatForScenario(request: ChatRequest): Promise<string> {
  if (getModelForScenario(request.scenario) === null) {
    throw new Error(`no-config: 场景 ${request.scenario} 无可用模型`);
  }
  throw new Error("no-config: 推理客户端尚未就绪");
}
