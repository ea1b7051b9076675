import { Sparkles } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { alertDialog } from "../dialogs/dialogs";
import { Button } from "../ui/Button";
import { Modal } from "../ui/Modal";
import { Spinner } from "../ui/Spinner";
import { texts } from "./texts";
import styles from "./WorkspaceDialog.module.css";

/** The AI's chat call, handed in by the shell: the AI feature sits above the workspaces. */
export type ChatCall = (request: {
  scenario: string;
  temperature: number;
  maxTokens: number;
  messages: { role: "system" | "user"; content: string }[];
}) => Promise<string>;

interface WorkspaceDialogProps {
  open: boolean;
  chat: ChatCall;
  mode: "create" | "edit";
  initialName?: string;
  initialDescription?: string;
  onConfirm: (name: string, description: string) => void;
  onCancel: () => void;
}

async function describeWithAi(chat: ChatCall, name: string): Promise<string | null> {
  try {
    const reply = await chat({
      scenario: "chat",
      temperature: 0.5,
      maxTokens: 300,
      messages: [
        { role: "system", content: texts.aiSystem },
        { role: "user", content: texts.aiUser(name) },
      ],
    });
    const trimmed = reply.trim();
    if (trimmed === "") alertDialog(texts.aiEmpty, { kind: "warning" });
    return trimmed === "" ? null : trimmed;
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    if (message.startsWith("no-config:") || message.includes("无可用模型")) {
      alertDialog(texts.aiNoConfig, { title: texts.aiNoConfigTitle, kind: "warning" });
    } else {
      alertDialog(texts.aiFailed(message), { kind: "error" });
    }
    return null;
  }
}

export function WorkspaceDialog({ open, chat, mode, initialName = "", initialDescription = "", onConfirm, onCancel }: WorkspaceDialogProps) {
  const [name, setName] = useState(initialName);
  const [description, setDescription] = useState(initialDescription);
  const [asking, setAsking] = useState(false);
  const nameRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!open) return;
    setName(initialName);
    setDescription(initialDescription);
  }, [open, initialName, initialDescription]);

  const canConfirm = name.trim() !== "";
  const confirm = () => {
    if (canConfirm) onConfirm(name.trim(), description.trim());
  };

  const askAi = async () => {
    setAsking(true);
    const text = await describeWithAi(chat, name.trim());
    setAsking(false);
    if (text !== null) setDescription(text);
  };

  return (
    <Modal
      open={open}
      onDismiss={onCancel}
      title={mode === "create" ? texts.createTitle : texts.editTitle}
      closeLabel={texts.close}
      width={520}
      testId="workspace-dialog"
      footer={
        <>
          <Button onClick={onCancel}>{texts.cancel}</Button>
          <Button variant="primary" disabled={!canConfirm} onClick={confirm} data-testid="workspace-dialog-confirm">
            {mode === "create" ? texts.create : texts.save}
          </Button>
        </>
      }
    >
      <div
        onKeyDown={(event) => {
          if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
            event.preventDefault();
            confirm();
          }
        }}
      >
        <p className={styles.note}>{texts.note}</p>
        <label className={styles.label}>
          <span className={styles.labelText}>
            {texts.nameLabel}
            <span className={styles.required}>*</span>
          </span>
          <input
            ref={nameRef}
            className={styles.input}
            placeholder={texts.namePlaceholder}
            value={name}
            autoFocus
            onFocus={(event) => event.currentTarget.select()}
            onChange={(event) => setName(event.target.value)}
            data-testid="workspace-name"
          />
        </label>
        <div className={styles.labelRow}>
          <span className={styles.label}>{texts.descriptionLabel}</span>
          <button
            type="button"
            className={styles.ai}
            title={texts.aiAssist}
            aria-label={texts.aiAssist}
            disabled={!canConfirm || asking}
            onClick={() => void askAi()}
          >
            {asking ? <Spinner size={12} /> : <Sparkles size={14} />}
          </button>
        </div>
        <textarea
          className={styles.textarea}
          rows={4}
          placeholder={texts.descriptionPlaceholder}
          value={description}
          onChange={(event) => setDescription(event.target.value)}
          data-testid="workspace-description"
        />
      </div>
    </Modal>
  );
}
