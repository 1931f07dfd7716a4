// The application's root: the layout, and the last-resort document when the layout itself fails.
import { Component } from "preact";
import { INTERNAL_ERROR, replaceDocument } from "./ErrorPage";
import { Layout } from "./Layout";

export class Root extends Component<object, { failed: boolean }> {
  override state = { failed: false };

  override componentDidCatch(error: unknown): void {
    console.error(error);
    replaceDocument(INTERNAL_ERROR);
    this.setState({ failed: true });
  }

  override render() {
    return this.state.failed ? null : <Layout />;
  }
}
