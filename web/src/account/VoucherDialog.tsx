import { useEffect, useState } from "react";
import { Button } from "../ui/Button";
import { ErrorLine, Field } from "../ui/Field";
import { Modal } from "../ui/Modal";
import { redeemVoucher } from "./tokenAccount";
import styles from "./BillingDialogs.module.css";

interface VoucherDialogProps {
  open: boolean;
  onClose: () => void;
  onSuccess: () => void;
}

export function VoucherDialog({ open, onClose, onSuccess }: VoucherDialogProps) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (open) {
      setError("");
      setDone(false);
    }
  }, [open]);

  const redeem = async () => {
    const trimmed = code.trim();
    if (trimmed === "") return;
    setBusy(true);
    setError("");
    try {
      await redeemVoucher(trimmed);
      setDone(true);
      setTimeout(() => {
        setCode("");
        onSuccess();
        onClose();
      }, 2000);
    } catch (failure) {
      setError(failure instanceof Error && failure.message ? failure.message : "核销失败，请检查兑换码是否有效");
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      open={open}
      onDismiss={onClose}
      title="使用兑换码"
      closeLabel="关闭"
      width={420}
      testId="voucher-dialog"
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" disabled={code.trim() === "" || busy} busy={busy} onClick={() => void redeem()}>
            {busy ? "兑换中..." : "立即兑换"}
          </Button>
        </>
      }
    >
      {done ? (
        <div className={styles.center}>
          <strong>兑换成功</strong>
          <span className={styles.muted}>代币已发放到您的账户</span>
        </div>
      ) : (
        <>
          <Field label="兑换码" placeholder="请输入 16 位兑换码" value={code} autoFocus onChange={(event) => setCode(event.target.value)} />
          <ErrorLine text={error} />
        </>
      )}
    </Modal>
  );
}

export function BalanceExhaustedDialog({ open, onClose, onRecharge }: { open: boolean; onClose: () => void; onRecharge: () => void }) {
  return (
    <Modal
      open={open}
      onDismiss={onClose}
      title="代币余额不足"
      width={420}
      testId="balance-exhausted-dialog"
      footer={
        <>
          <Button onClick={onClose}>稍后再说</Button>
          <Button
            variant="primary"
            onClick={() => {
              onClose();
              onRecharge();
            }}
          >
            获取代币
          </Button>
        </>
      }
    >
      <p>您的账户代币余额已耗尽，本次请求被拦截。请获取代币后再继续使用相关 AI 能力。</p>
    </Modal>
  );
}
