/** The environment snapshot the chat panel takes before each run. */
export async function buildWorkspaceContext(workspaceId: string, workspaceName: string, currentFolderId: string | null): Promise<string> {
  void workspaceId;
  void workspaceName;
  void currentFolderId;
  return "";
}
