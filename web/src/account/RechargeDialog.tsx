import { QRCodeSVG } from "qrcode.react";
import { useEffect, useRef, useState } from "react";
import { Button } from "../ui/Button";
import { Modal } from "../ui/Modal";
import { Spinner } from "../ui/Spinner";
import { tenThousands } from "./billing";
import { createPayOrder, getOrderStatus, getOrderTiers, type Order, type Tier } from "./tokenAccount";
import styles from "./BillingDialogs.module.css";

const POLL_MS = 3000;
const message = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

interface RechargeDialogProps {
  open: boolean;
  onClose: () => void;
  onSuccess: () => void;
  onOpenVoucher: () => void;
}

const CHANNELS = [
  { id: "mock_pay", label: "模拟支付", hint: "开发测试用", disabled: false, title: "" },
  { id: "wechat", label: "微信支付", hint: "即将开放", disabled: true, title: "微信支付 SDK 申请中" },
  { id: "alipay", label: "支付宝", hint: "即将开放", disabled: true, title: "支付宝 SDK 申请中" },
];

/** "获取代币": choose a tier and a channel, pay, wait for the order to be paid. */
export function RechargeDialog({ open, onClose, onSuccess, onOpenVoucher }: RechargeDialogProps) {
  const [tiers, setTiers] = useState<Tier[]>([]);
  const [selected, setSelected] = useState<Tier | null>(null);
  const [channel, setChannel] = useState("mock_pay");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [order, setOrder] = useState<Order | null>(null);
  const [paid, setPaid] = useState(false);
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);

  const stopPolling = () => {
    if (poll.current !== null) clearInterval(poll.current);
    poll.current = null;
  };

  useEffect(() => {
    if (!open) {
      stopPolling();
      setOrder(null);
      setPaid(false);
      return undefined;
    }
    setBusy(true);
    setError("");
    getOrderTiers()
      .then((list) => {
        setTiers(list ?? []);
        setSelected(list?.[0] ?? null);
      })
      .catch((failure: unknown) => setError(message(failure, "加载充值档位失败")))
      .finally(() => setBusy(false));
    return stopPolling;
  }, [open]);

  const succeed = () => {
    stopPolling();
    setPaid(true);
    onSuccess();
  };

  const startPolling = (orderNo: string) => {
    stopPolling();
    poll.current = setInterval(() => {
      getOrderStatus(orderNo)
        .then((status) => {
          if (status?.payStatus === "paid") succeed();
        })
        .catch(() => undefined);
    }, POLL_MS);
  };

  const pay = async () => {
    if (selected === null) return;
    setBusy(true);
    setError("");
    try {
      const created = await createPayOrder(selected.id, channel);
      if (created.payStatus === "paid" || created.mockPaid === true) {
        succeed();
        return;
      }
      if (created.code_url) setOrder(created);
      startPolling(created.orderNo);
    } catch (failure) {
      setError(message(failure, "创建订单失败"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal open={open} onDismiss={onClose} title="获取代币" closeLabel="关闭" width={560} testId="recharge-dialog">
      {paid ? (
        <div className={styles.center}>
          <strong>充值成功</strong>
          <span className={styles.muted}>代币已到账，感谢您的支持！</span>
          <Button variant="primary" onClick={onClose}>
            开始使用
          </Button>
        </div>
      ) : order?.code_url ? (
        <div className={styles.center}>
          <strong>微信扫码支付</strong>
          <span>{`需支付: ￥${((selected?.priceCents ?? 0) / 100).toFixed(2)}`}</span>
          <span data-code-url={order.code_url}>
            <QRCodeSVG value={order.code_url} size={200} />
          </span>
          <span className={styles.muted}>
            <Spinner size={12} /> 等待支付完成...
          </span>
          <Button
            onClick={() => {
              stopPolling();
              setOrder(null);
            }}
          >
            返回重新选择
          </Button>
        </div>
      ) : (
        <>
          <div className={styles.tiers}>
            {tiers.length === 0 && busy && <span className={styles.muted}>加载中...</span>}
            {tiers.map((tier) => (
              <button
                key={tier.id}
                type="button"
                className={`${styles.tier} ${selected?.id === tier.id ? styles.tierActive : ""}`}
                onClick={() => setSelected(tier)}
              >
                {tier.bonusTokens > 0 && <span className={styles.bonus}>{`赠送 ${tenThousands(tier.bonusTokens)}`}</span>}
                <span className={styles.price}>{`￥${Math.round(tier.priceCents / 100)}`}</span>
                <span className={styles.muted}>{`${tenThousands(tier.tokenAmount)} 代币`}</span>
              </button>
            ))}
          </div>
          <div className={styles.explain}>
            <strong>代币使用说明</strong>
            <p>代币可用于大模型对话、知识库检索等场景。</p>
            <p>不同模型的计费标准不同，按实际消耗自动折算扣除。</p>
            <p>充值档位越高，赠送比例越大，最高可额外获赠 40%。</p>
          </div>
          <h4 className={styles.blockTitle}>支付方式</h4>
          <div className={styles.channels}>
            {CHANNELS.map((c) => (
              <button
                key={c.id}
                type="button"
                className={`${styles.channel} ${channel === c.id ? styles.tierActive : ""}`}
                disabled={c.disabled}
                title={c.title || undefined}
                onClick={() => setChannel(c.id)}
              >
                <span>{c.label}</span>
                <span className={styles.muted}>{c.hint}</span>
              </button>
            ))}
          </div>
          {error !== "" && <p className={styles.error}>{error}</p>}
          <div className={styles.buttons}>
            <Button
              onClick={() => {
                onClose();
                onOpenVoucher();
              }}
            >
              使用兑换码
            </Button>
            <span style={{ flex: 1 }} />
            <Button onClick={onClose}>取消</Button>
            <Button variant="primary" disabled={selected === null || busy} busy={busy} onClick={() => void pay()}>
              确认支付
            </Button>
          </div>
        </>
      )}
    </Modal>
  );
}
