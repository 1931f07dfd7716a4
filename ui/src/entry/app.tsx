import "../lib/styles/app.css";

// The application's root component, rendered by the start module.
export { Root } from "../routes/Root";
