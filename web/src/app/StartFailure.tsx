import { Button } from "../ui/Button";
import { texts } from "./texts";
import styles from "./LoadingScreen.module.css";

/** Whether the program's refusal to open what it keeps says its disk is full. */
export const saysDiskFull = (reason: string): boolean => /disk is full|No space left on device/i.test(reason);

/** The page could not read what the program keeps: the start stops here, before a sign-in form could pass for a lost account. */
export function StartFailure({ reason }: { reason: string }) {
  return (
    <div className={styles.screen} role="alert" data-testid="start-failure">
      <p className={styles.message}>{saysDiskFull(reason) ? texts.startDiskFull : texts.startFailed(reason)}</p>
      <Button onClick={() => window.location.reload()}>{texts.retry}</Button>
    </div>
  );
}
