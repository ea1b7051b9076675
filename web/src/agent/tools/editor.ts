/** The two tools that work on the Markdown editor the person has open. */
import {
  EDITOR_DISPATCH_TOOL,
  EDITOR_SET_MARKDOWN_TOOL,
  runEditorDispatchTool,
  runEditorSetMarkdownTool,
} from "../../editor";
import { defineTool, type AgentTool } from "./types";

const fromBridge = (tool: { name: string; description: string; parameters: object }, run: AgentTool["handler"]): AgentTool =>
  defineTool(tool.name, tool.description, tool.parameters as Record<string, unknown>, run);

export const editorTools: AgentTool[] = [
  fromBridge(EDITOR_DISPATCH_TOOL, (args) => runEditorDispatchTool(args)),
  fromBridge(EDITOR_SET_MARKDOWN_TOOL, (args) => runEditorSetMarkdownTool(args)),
];
