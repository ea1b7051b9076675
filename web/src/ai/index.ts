/**
 * What the rest of the page uses of the ai feature: the models and their routing, the inference
 * client, summaries, the AI's switches and its host.
 * Outside this folder, import only from here.
 */
export { AiHost } from "./AiHost";
export { getAgentLoopConfig } from "./agentLoopConfig";
export { requireCapabilityOrConfirm } from "./capabilities";
export { findCatalogEntry, PLATFORM_VENDOR_TYPE } from "./catalog";
export { errorText } from "./errors";
export {
  isManualHintDisabled,
  isReadAfterSummarizeEnabled,
  readFlag,
  setManualHintDisabled,
  SETTING_KEYS,
  writeFlag,
} from "./flags";
export { BudgetRejectedError, errorCodeOf, setAiFailureReporter } from "./inference/aiError";
export { type ContextBudgetRequest, setContextBudget } from "./inference/budget";
export {
  arrayBufferToBase64,
  chatWithModelRaw,
  chatWithModelRawStream,
  chatWithPlatformModelRawStream,
  editDocument,
  generateImageForScenario,
  generateMusicForScenario,
  generateVideoForScenario,
  type MusicOptions,
  ocrFileForScenario,
  ocrImageForScenario,
  synthesizeSpeechForScenario,
  transcribeAudioForScenario,
  type VideoOptions,
} from "./inference/client";
export { downscaleImageForVendor } from "./inference/downscale";
export { resolveContextWindow, resolveMaxOutputTokens } from "./inference/limits";
export { oldToolOutputPlaceholder, sanitizeToolPairs, truncatedArgumentsPlaceholder } from "./inference/toolPairs";
export type {
  ChatMessage,
  ChatOptions,
  ChatResult,
  ContentPart,
  StreamCallbacks,
  ToolCall,
  ToolDeclaration,
} from "./inference/types";
export { chatForScenario, hasAnyActiveModel } from "./models";
export {
  getModelForScenario,
  getOfficialModelIdForScenario,
  hostedModel,
  isOfficialModelId,
  platformVendor,
  type ResolvedModel,
} from "./scenarios";
export {
  type FileSummary,
  getLatestSummary,
  PLACEHOLDER_MODEL_ID,
  sha256Hex,
  triggerReadAfterSummarize,
} from "./summary";
export { generateSummaryForNode } from "./summaryActions";
export {
  type AiModelConfig,
  type AiVendorConfig,
  getActiveModels,
  listVendors,
  loadKeysOfActiveProfile,
} from "./vendors";
