import { AuthForm } from "./AuthForm";
import type { StoredSession } from "./session";
import { texts } from "./texts";
import { Spinner } from "../ui/Spinner";
import { ProductMark } from "../ui/ProductMark";
import styles from "./LoginGate.module.css";

interface LoginGateProps {
  booting: boolean;
  /** Why the data could not be opened after the last sign-in (another copy of the program has it open), if it could not. */
  failure?: string | null;
  onSuccess: (session: StoredSession) => void;
  onNewUser: () => void;
}

/** The whole window while nobody is signed in: no local data is shown before. */
export function LoginGate({ booting, failure = null, onSuccess, onNewUser }: LoginGateProps) {
  return (
    <div className={styles.gate} data-testid="login-gate">
      <div className={styles.card}>
        <div className={styles.brand}>
          <ProductMark size={40} />
          <h1 className={styles.product}>{texts.gateProduct}</h1>
        </div>
        <p className={styles.intro}>{texts.gateIntro}</p>
        {failure !== null && (
          <p className={styles.failure} role="alert" data-testid="gate-failure">
            {texts.gateFailure(failure)}
          </p>
        )}
        <div className={styles.formArea}>
          <AuthForm open initialMode="login" embedded onSuccess={onSuccess} onNewUser={onNewUser} />
          {booting && (
            <div className={styles.cover} data-testid="gate-loading">
              <Spinner size={20} />
              {texts.gateLoading}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
