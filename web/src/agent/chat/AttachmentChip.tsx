import { File, Folder, LayoutGrid, X } from "lucide-react";
import type { Attachment } from "../store/types";
import { texts } from "./texts";
import styles from "./AttachmentChip.module.css";

const ICONS = { workspace: LayoutGrid, folder: Folder, file: File } as const;

/** An attached workspace, folder or file; removable in the input area. */
export function AttachmentChip({ attachment, onRemove, className }: { attachment: Attachment; onRemove?: () => void; className?: string | undefined }) {
  const Icon = ICONS[attachment.kind];
  return (
    <span
      className={className === undefined ? styles.chip : `${styles.chip} ${className}`}
      title={`${texts.attachmentKind[attachment.kind]}: ${attachment.name}`}
      data-testid="attachment-chip"
    >
      <Icon size={12} className={styles.chipIcon} aria-hidden />
      <span className={styles.chipName}>{attachment.name}</span>
      {onRemove !== undefined && (
        <button type="button" className={styles.chipRemove} aria-label={texts.removeAttachment(attachment.name)} onClick={onRemove}>
          <X size={11} aria-hidden />
        </button>
      )}
    </span>
  );
}
