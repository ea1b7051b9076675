import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { Button } from "../ui/Button";
import { ErrorLine, Field } from "../ui/Field";
import { Modal } from "../ui/Modal";
import { getPlatformBase, platformBaseAnswer } from "../platform/base";
import { fetchCaptcha, loginWithPassword, registerAccount, sendSmsCode, verifySmsCode, type Captcha } from "./accountApi";
import { forgetCredentials, readRemembered, rememberCredentials } from "./remembered";
import { checkAccountStep, checkPhoneStep, checkSendSms, checkSignIn, maskPhone } from "./rules";
import type { StoredSession } from "./session";
import { texts } from "./texts";
import styles from "./AuthForm.module.css";

export type AuthMode = "login" | "register";

export const SMS_COUNTDOWN_SECONDS = 60;

interface AuthFormProps {
  open: boolean;
  initialMode: AuthMode;
  embedded: boolean;
  onSuccess: (session: StoredSession) => void;
  onNewUser?: () => void;
  onSwitchMode?: (mode: AuthMode) => void;
  onClose?: () => void;
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

interface Registration {
  step: 1 | 2;
  phone: string;
  imageCode: string;
  smsCode: string;
  loginName: string;
  password: string;
  confirm: string;
  email: string;
}

const freshRegistration: Registration = {
  step: 1,
  phone: "",
  imageCode: "",
  smsCode: "",
  loginName: "",
  password: "",
  confirm: "",
  email: "",
};

/** Seconds left before another code may be sent; one interval ticks them down. */
function useCountdown() {
  const [left, setLeft] = useState(0);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const stop = useCallback(() => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
  }, []);
  const start = useCallback(
    (seconds: number) => {
      stop();
      setLeft(seconds);
      if (seconds <= 0) return;
      timer.current = setInterval(() => {
        setLeft((n) => {
          if (n <= 1) stop();
          return Math.max(0, n - 1);
        });
      }, 1000);
    },
    [stop],
  );
  useEffect(() => stop, [stop]);
  return [left, start] as const;
}

function AuthFormBody({ open, initialMode, embedded, onSuccess, onNewUser, onSwitchMode, onClose }: AuthFormProps) {
  const [mode, setMode] = useState<AuthMode>(initialMode);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [sending, setSending] = useState(false);
  const [loginName, setLoginName] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(false);
  const [reg, setReg] = useState<Registration>(freshRegistration);
  const [captcha, setCaptcha] = useState<Captcha | null>(null);
  const [countdown, setCountdown] = useCountdown();
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const loadCaptcha = useCallback(async () => {
    setCaptcha(null);
    try {
      const next = await fetchCaptcha();
      if (mounted.current) setCaptcha(next);
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    }
  }, []);

  useEffect(() => {
    if (!open) return;
    setMode(initialMode);
    setError("");
    setReg(freshRegistration);
    setCountdown(0);
    setLoginName("");
    setPassword("");
    setRemember(false);
    void readRemembered().then((remembered) => {
      if (remembered === null || !mounted.current) return;
      setLoginName(remembered.loginName);
      setPassword(remembered.password);
      setRemember(true);
    });
    if (initialMode === "register") void loadCaptcha();
  }, [open, initialMode, loadCaptcha, setCountdown]);

  const patch = (fields: Partial<Registration>) => setReg((current) => ({ ...current, ...fields }));

  const switchMode = (next: AuthMode) => {
    if (busy || next === mode) return;
    setError("");
    setMode(next);
    if (next === "register") {
      setReg(freshRegistration);
      setCountdown(0);
      void loadCaptcha();
    } else {
      patch({ step: 1 });
    }
    onSwitchMode?.(next);
  };

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const finish = (session: StoredSession) => {
    onSuccess(session);
    if (!embedded) onClose?.();
  };

  const submitSignIn = (event: FormEvent) => {
    event.preventDefault();
    const problem = checkSignIn(loginName, password);
    setError(problem ?? "");
    if (problem !== null) return;
    void run(async () => {
      const session = await loginWithPassword(loginName.trim(), password);
      if (remember) await rememberCredentials(loginName.trim(), password);
      else await forgetCredentials();
      finish(session);
    });
  };

  const requestSms = async () => {
    const problem = checkSendSms(reg.phone, reg.imageCode);
    setError(problem ?? "");
    if (problem !== null || sending || countdown > 0) return;
    setSending(true);
    try {
      await sendSmsCode(reg.phone.trim(), captcha?.captchaId ?? "", reg.imageCode.trim());
      setCountdown(SMS_COUNTDOWN_SECONDS);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSending(false);
      patch({ imageCode: "" });
      void loadCaptcha();
    }
  };

  const submitPhone = (event: FormEvent) => {
    event.preventDefault();
    const problem = checkPhoneStep(reg.phone, reg.smsCode);
    setError(problem ?? "");
    if (problem !== null) return;
    void run(async () => {
      await verifySmsCode(reg.phone.trim(), reg.smsCode.trim());
      patch({ step: 2 });
    });
  };

  const backToPhone = () => {
    if (busy) return;
    setError("");
    patch({ step: 1 });
    void loadCaptcha();
  };

  const submitAccount = (event: FormEvent) => {
    event.preventDefault();
    const problem = checkAccountStep(reg.loginName, reg.password, reg.confirm, reg.email);
    setError(problem ?? "");
    if (problem !== null) return;
    void run(async () => {
      const email = reg.email.trim();
      const session = await registerAccount({
        loginName: reg.loginName.trim(),
        password: reg.password,
        email: email === "" ? null : email,
        phonenumber: reg.phone.trim(),
        smsCode: reg.smsCode.trim(),
      });
      onNewUser?.();
      finish(session);
    });
  };

  return (
    <div className={styles.form} data-testid="auth-form" data-mode={mode}>
      <div className={styles.tabs} role="tablist">
        {(["login", "register"] as const).map((tab) => (
          <button
            key={tab}
            type="button"
            role="tab"
            aria-selected={mode === tab}
            className={`${styles.tab} ${mode === tab ? styles.tabActive : ""}`}
            onClick={() => switchMode(tab)}
          >
            {tab === "login" ? texts.signIn : texts.register}
          </button>
        ))}
      </div>

      {mode === "login" ? (
        <form onSubmit={submitSignIn} noValidate>
          <Field
            label={texts.loginNameLabel}
            required
            placeholder={texts.loginNamePlaceholder}
            value={loginName}
            autoComplete="username"
            onChange={(event) => setLoginName(event.target.value)}
            data-testid="login-name"
          />
          <Field
            label={texts.passwordLabel}
            required
            type="password"
            placeholder={texts.passwordPlaceholder}
            value={password}
            autoComplete="current-password"
            onChange={(event) => setPassword(event.target.value)}
            data-testid="login-password"
          />
          <label className={styles.check}>
            <input type="checkbox" checked={remember} onChange={(event) => setRemember(event.target.checked)} />
            {texts.remember}
          </label>
          <ErrorLine text={error} testId="auth-error" />
          <Button type="submit" variant="primary" className={styles.submit} busy={busy} disabled={busy} data-testid="login-submit">
            {busy ? texts.signingIn : texts.signIn}
          </Button>
          <p className={styles.switch}>
            {texts.noAccount}
            <button type="button" className={styles.link} onClick={() => switchMode("register")}>
              {texts.registerNow}
            </button>
          </p>
        </form>
      ) : (
        <>
          <ol className={styles.steps}>
            <li className={reg.step === 1 ? styles.stepActive : styles.stepDone}>{texts.stepPhone}</li>
            <li aria-hidden="true">→</li>
            <li className={reg.step === 2 ? styles.stepActive : ""}>{texts.stepAccount}</li>
          </ol>
          {reg.step === 1 ? (
            <form onSubmit={submitPhone} noValidate>
              <Field
                label={texts.phoneLabel}
                required
                placeholder={texts.phonePlaceholder}
                maxLength={11}
                inputMode="numeric"
                value={reg.phone}
                onChange={(event) => patch({ phone: event.target.value })}
                data-testid="register-phone"
              />
              <Field
                label={texts.imageCodeLabel}
                required
                placeholder={texts.imageCodePlaceholder}
                maxLength={6}
                value={reg.imageCode}
                onChange={(event) => patch({ imageCode: event.target.value })}
                data-testid="register-image-code"
                addon={
                  <button
                    type="button"
                    className={styles.captcha}
                    title={texts.captchaRefresh}
                    onClick={() => void loadCaptcha()}
                    data-testid="captcha"
                    data-captcha-id={captcha?.captchaId ?? ""}
                  >
                    {captcha === null ? texts.captchaLoading : <img src={captcha.image} alt={texts.captchaAlt} />}
                  </button>
                }
              />
              <Field
                label={texts.smsCodeLabel}
                required
                placeholder={texts.smsCodePlaceholder}
                maxLength={6}
                inputMode="numeric"
                value={reg.smsCode}
                onChange={(event) => patch({ smsCode: event.target.value.replace(/\D/g, "") })}
                data-testid="register-sms-code"
                addon={
                  <Button
                    onClick={() => void requestSms()}
                    disabled={sending || countdown > 0}
                    className={styles.smsButton}
                    data-testid="send-sms"
                  >
                    {sending ? texts.sending : countdown > 0 ? `${countdown}s` : texts.getSmsCode}
                  </Button>
                }
              />
              <ErrorLine text={error} testId="auth-error" />
              <Button type="submit" variant="primary" className={styles.submit} busy={busy} disabled={busy} data-testid="register-next">
                {busy ? texts.verifying : texts.next}
              </Button>
            </form>
          ) : (
            <form onSubmit={submitAccount} noValidate>
              <p className={styles.verified}>
                {texts.verifiedPhone}
                <strong data-testid="masked-phone">{maskPhone(reg.phone.trim())}</strong>
                <button type="button" className={styles.link} onClick={backToPhone}>
                  {texts.change}
                </button>
              </p>
              <Field
                label={texts.newLoginNameLabel}
                required
                placeholder={texts.newLoginNamePlaceholder}
                value={reg.loginName}
                autoComplete="username"
                onChange={(event) => patch({ loginName: event.target.value })}
                data-testid="register-login-name"
              />
              <Field
                label={texts.passwordLabel}
                required
                type="password"
                placeholder={texts.passwordPlaceholder}
                value={reg.password}
                autoComplete="new-password"
                onChange={(event) => patch({ password: event.target.value })}
                data-testid="register-password"
              />
              <Field
                label={texts.confirmPasswordLabel}
                required
                type="password"
                value={reg.confirm}
                autoComplete="new-password"
                onChange={(event) => patch({ confirm: event.target.value })}
                data-testid="register-confirm"
              />
              <Field
                label={texts.emailLabel}
                hint={texts.optional}
                type="email"
                placeholder={texts.emailPlaceholder}
                value={reg.email}
                onChange={(event) => patch({ email: event.target.value })}
                data-testid="register-email"
              />
              <ErrorLine text={error} testId="auth-error" />
              <Button type="submit" variant="primary" className={styles.submit} busy={busy} disabled={busy} data-testid="register-submit">
                {busy ? texts.registering : texts.finish}
              </Button>
            </form>
          )}
          <p className={styles.switch}>
            {texts.haveAccount}
            <button type="button" className={styles.link} onClick={() => switchMode("login")}>
              {texts.backToSignIn}
            </button>
          </p>
        </>
      )}
    </div>
  );
}

/** In place of the form when the program gave no platform base: a password typed here would have nowhere safe to go. */
function NoPlatformNotice() {
  const answer = platformBaseAnswer();
  return (
    <ErrorLine text={answer.kind === "refused" ? texts.noPlatform(answer.reason) : texts.noProgram} testId="auth-unavailable" />
  );
}

/** The sign-in and registration form: inside the gate, or as the "账户" dialog. */
export function AuthForm(props: AuthFormProps) {
  const body = getPlatformBase() === null ? <NoPlatformNotice /> : <AuthFormBody {...props} />;
  if (props.embedded) return body;
  return (
    <Modal
      open={props.open}
      onDismiss={() => props.onClose?.()}
      title={texts.dialogTitle}
      closeLabel={texts.close}
      width={420}
      testId="auth-dialog"
    >
      {body}
    </Modal>
  );
}
