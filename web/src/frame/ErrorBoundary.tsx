// The error boundary below the application root: a render error anywhere below it
// records "app.render.failed" {error, componentStack} and replaces the application by the
// fatal-error screen.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { logger } from "@/log";
import { FatalErrorScreen } from "./FatalErrorScreen";

interface State {
  failed: boolean;
}

export class AppErrorBoundary extends Component<{ children?: ReactNode }, State> {
  override state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    logger.error("app.render.failed", { error, componentStack: info.componentStack ?? null });
  }

  override render(): ReactNode {
    return this.state.failed ? <FatalErrorScreen /> : this.props.children;
  }
}
