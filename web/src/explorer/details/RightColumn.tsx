/** The right pane: the chat tab and the details of the current selection. */
import { useEffect, useRef, useState, type ReactNode } from "react";
import { type Preview, resourceService } from "../../resources";
import { isFolderNode } from "../model/tree";
import { DetailsPane, type DetailsProps } from "./DetailsPane";
import { texts } from "./texts";
import styles from "../explorer.module.css";

/** The root's preview: asked only for exactly one selected file; late replies are dropped. */
export function usePreview(workspaceId: string | undefined, item: DetailsProps["selectedItem"], count: number): Preview | null {
  const [preview, setPreview] = useState<Preview | null>(null);
  const generation = useRef(0);
  useEffect(() => {
    const mine = ++generation.current;
    setPreview(null);
    if (workspaceId === undefined || item === null || count !== 1 || isFolderNode(item)) return;
    resourceService.getResourcePreview(workspaceId, item.id).then(
      (answer) => {
        if (mine === generation.current) setPreview(answer);
      },
      (error: unknown) => console.warn("加载资源预览失败:", error),
    );
  }, [workspaceId, item?.id, item?.updatedAt, count]); // eslint-disable-line react-hooks/exhaustive-deps
  return preview;
}

/** Where the chat tab's panel talks: the workspace and the folder shown. */
export interface ChatPlace {
  workspaceId: string;
  workspaceName: string;
  currentFolderId: string | null;
}

interface RightColumnProps extends Omit<DetailsProps, "preview"> {
  currentFolderId: string | null;
  /** The chat tab's panel, handed in by the shell: the explorer does not know the agent. */
  chat: (place: ChatPlace) => ReactNode;
}

export function RightColumn({ currentFolderId, chat, ...props }: RightColumnProps) {
  const [tab, setTab] = useState<"chat" | "details">("chat");
  const preview = usePreview(props.workspace?.id, props.selectedItem, props.selectedCount);
  const dot = props.selectedCount > 0 && tab !== "details";
  return (
    <div className={styles.details} data-testid="right-column">
      <div className={styles.tabs} role="tablist">
        <button
          type="button"
          role="tab"
          aria-selected={tab === "chat"}
          className={`${styles.tab} ${tab === "chat" ? styles.tabActive : ""}`}
          onClick={() => setTab("chat")}
        >
          {texts.chatTab}
        </button>
        <button
          type="button"
          role="tab"
          aria-selected={tab === "details"}
          className={`${styles.tab} ${tab === "details" ? styles.tabActive : ""}`}
          onClick={() => setTab("details")}
          data-testid="details-tab"
        >
          {texts.detailsTab}
          {dot && <span className={styles.tabDot} aria-hidden />}
        </button>
      </div>
      {tab === "details" ? (
        <div className={styles.detailsScroll}>
          <DetailsPane {...props} preview={preview} />
        </div>
      ) : (
        <div className={styles.chatPane}>
          {chat({
            workspaceId: props.workspace?.id ?? "",
            workspaceName: props.workspace?.name ?? texts.noWorkspaceName,
            currentFolderId,
          })}
        </div>
      )}
    </div>
  );
}
