export { texts } from "./texts";
export { kitTexts } from "./kit";
export { rentTexts } from "./rent";
