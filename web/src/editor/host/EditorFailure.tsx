/**
 * A failure of the editor while it loads or draws a document stays in the
 * editor's pane: the rest of the app goes on, and nothing is written to the
 * file (no change was made).
 */
import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button } from "../../ui/Button";
import { hostTexts } from "../texts";
import styles from "./MarkdownEditorHost.module.css";

interface EditorFailureProps {
  children: ReactNode;
  onClose: () => void;
}

export class EditorFailure extends Component<EditorFailureProps, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("[editor] the document could not be shown:", error, info.componentStack);
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div className={styles.message} role="alert" data-testid="editor-failed">
        <p>{hostTexts.cannotShow}</p>
        <Button onClick={this.props.onClose}>{hostTexts.close}</Button>
      </div>
    );
  }
}
