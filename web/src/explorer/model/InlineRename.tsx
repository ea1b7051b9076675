import { useEffect, useRef } from "react";
import { renameCommit, renameSelectionEnd } from "../operations/rules";
import styles from "../explorer.module.css";

/**
 * The inline rename input of the tree and the folder view. Enter or focus
 * moving to another element commits; focus leaving the window does neither.
 */
export function InlineRename({
  name,
  isFile,
  onCommit,
  onCancel,
}: {
  name: string;
  isFile: boolean;
  onCommit: (next: string) => void;
  onCancel: () => void;
}) {
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    const input = ref.current;
    if (input === null) return;
    input.focus();
    input.setSelectionRange(0, renameSelectionEnd(name, isFile));
  }, [name, isFile]);

  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    const next = commit ? renameCommit(name, ref.current?.value ?? "", isFile) : null;
    if (next === null) onCancel();
    else onCommit(next);
  };

  return (
    <input
      ref={ref}
      className={styles.renameInput}
      defaultValue={name}
      data-testid="rename-input"
      aria-label="重命名"
      onClick={(event) => event.stopPropagation()}
      onDoubleClick={(event) => event.stopPropagation()}
      onKeyDown={(event) => {
        event.stopPropagation();
        if (event.key === "Escape") finish(false);
        else if (event.key === "Enter") finish(true);
      }}
      onBlur={(event) => {
        if (event.relatedTarget === null && !document.hasFocus()) return;
        finish(true);
      }}
    />
  );
}
