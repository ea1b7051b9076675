import * as Menu from "@radix-ui/react-dropdown-menu";
import { CreditCard, Gift, LogIn, LogOut, ReceiptText, Settings2, UserPlus, Wallet } from "lucide-react";
import { useEffect, useState, type ReactElement, type ReactNode } from "react";
import { confirmDialog } from "../dialogs/dialogs";
import { formatTokenCount } from "./aiSession";
import { fetchCurrentUser, logoutAccount } from "./accountApi";
import { displayName, getCurrentUser, isSignedIn, userInitial, type UserInfo } from "./session";
import { getTokenBalance } from "./tokenAccount";
import { texts } from "./texts";
import type { AuthMode } from "./AuthForm";
import styles from "./AccountMenu.module.css";

export interface AccountMenuRequests {
  onOpenUsage: () => void;
  onOpenAuth: (mode: AuthMode) => void;
  onOpenRecharge: () => void;
  onOpenVoucher: () => void;
  onAccountChanged: () => void;
}

interface AccountMenuProps extends AccountMenuRequests {
  trigger: ReactElement;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

function Entry({
  icon,
  label,
  hint,
  onSelect,
  disabled,
  testId,
}: {
  icon: ReactNode;
  label: string;
  hint: string;
  onSelect: () => void;
  disabled?: boolean;
  testId?: string;
}) {
  return (
    <Menu.Item className={styles.entry} disabled={disabled} onSelect={onSelect} data-testid={testId}>
      <span className={styles.entryIcon}>{icon}</span>
      <span className={styles.entryText}>
        <span className={styles.entryLabel}>{label}</span>
        {hint !== "" && <span className={styles.entryHint}>{hint}</span>}
      </span>
    </Menu.Item>
  );
}

/** The account button's menu: who is signed in, the balance, and the account's actions. */
export function AccountMenu({ trigger, open, onOpenChange, ...requests }: AccountMenuProps) {
  const [user, setUser] = useState<UserInfo | null>(null);
  const [balance, setBalance] = useState<number | null>(null);
  const [signingOut, setSigningOut] = useState(false);
  const signedIn = isSignedIn();

  useEffect(() => {
    if (!open || !isSignedIn()) return;
    let live = true;
    setUser(getCurrentUser());
    void Promise.all([fetchCurrentUser(), getTokenBalance().catch(() => null)]).then(([fresh, tokens]) => {
      if (!live) return;
      if (fresh !== null) setUser(fresh);
      setBalance(tokens?.tokenBalance ?? 0);
    });
    return () => {
      live = false;
    };
  }, [open]);

  const close = () => onOpenChange(false);
  const signOut = async () => {
    close();
    const yes = await confirmDialog(texts.signOutQuestion, { title: texts.signOutTitle, kind: "warning" });
    if (!yes) return;
    setSigningOut(true);
    try {
      await logoutAccount();
    } catch (error) {
      console.warn("[AccountMenu] sign-out failed:", error);
    } finally {
      setSigningOut(false);
      setUser(null);
      setBalance(null);
      requests.onAccountChanged();
    }
  };

  return (
    <Menu.Root open={open} onOpenChange={onOpenChange} modal={false}>
      <Menu.Trigger asChild>{trigger}</Menu.Trigger>
      <Menu.Portal>
        <Menu.Content className={styles.menu} align="end" sideOffset={6} data-testid="account-menu">
          {signedIn ? (
            <>
              <div className={styles.head}>
                <span className={styles.avatar}>{userInitial(user)}</span>
                <div className={styles.identity}>
                  <span className={styles.name}>{displayName(user)}</span>
                  {user?.email ? <span className={styles.sub}>{user.email}</span> : null}
                  <span className={styles.sub}>@{user?.loginName}</span>
                </div>
              </div>
              <div className={styles.balance}>
                <Wallet size={14} />
                <span data-testid="account-balance">{balance === null ? "…" : formatTokenCount(balance)}</span>
                <button
                  type="button"
                  className={styles.getTokens}
                  onClick={() => {
                    close();
                    requests.onOpenRecharge();
                  }}
                >
                  {texts.getTokens}
                </button>
              </div>
              <Menu.Separator className={styles.separator} />
              <Entry icon={<ReceiptText size={16} />} label={texts.bill} hint={texts.billHint} onSelect={requests.onOpenUsage} />
              <Entry icon={<CreditCard size={16} />} label={texts.recharge} hint={texts.rechargeHint} onSelect={requests.onOpenRecharge} />
              <Entry icon={<Gift size={16} />} label={texts.voucher} hint={texts.voucherHint} onSelect={requests.onOpenVoucher} />
              <Entry icon={<Settings2 size={16} />} label={texts.accountSettings} hint={texts.accountSettingsHint} onSelect={close} disabled />
              <Menu.Separator className={styles.separator} />
              <Entry
                icon={<LogOut size={16} />}
                label={signingOut ? texts.signingOut : texts.signOut}
                hint={texts.signOutHint}
                onSelect={() => void signOut()}
                testId="account-sign-out"
              />
            </>
          ) : (
            <>
              <div className={styles.head}>
                <span className={styles.avatar}>{texts.anonymousMark}</span>
                <div className={styles.identity}>
                  <span className={styles.name}>{texts.notSignedInTitle}</span>
                  <span className={styles.sub}>{texts.notSignedInHint}</span>
                </div>
              </div>
              <Menu.Separator className={styles.separator} />
              <Entry icon={<LogIn size={16} />} label={texts.signIn} hint="" onSelect={() => requests.onOpenAuth("login")} />
              <Entry icon={<UserPlus size={16} />} label={texts.registerNew} hint="" onSelect={() => requests.onOpenAuth("register")} />
              <Entry icon={<ReceiptText size={16} />} label={texts.continueAnonymous} hint="" onSelect={requests.onOpenUsage} />
            </>
          )}
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}
