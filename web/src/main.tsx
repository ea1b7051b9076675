import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./app/App";
import { installServeBridge, reportMissingServeToken } from "./native/serveBridge";
import "./index.css";

// The first render already asks isDesktopShell(), so a served page must have
// its bridge before it.
if (!installServeBridge()) {
  void reportMissingServeToken();
}

const container = document.getElementById("root");
if (container === null) {
  throw new Error("index.html has no #root element");
}
createRoot(container).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
