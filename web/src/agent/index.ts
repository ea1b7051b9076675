/**
 * What the rest of the page uses of the agent feature: its chat panel, its context budget and its
 * conversation store.
 * Outside this folder, import only from here.
 */
export { installContextBudget } from "./budget/contextBudget";
export { AiChatPanel } from "./chat/AiChatPanel";
export { activateConversationStore } from "./store/conversations";
