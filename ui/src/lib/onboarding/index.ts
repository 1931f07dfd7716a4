export { OnboardingClient } from "./client";
export { MIN_PASSWORD_LENGTH, parseSecret, passwordError, passwordLongEnough, passwordPairReady, repeatError, splitWords } from "./secrets";
export { OnboardingState, onboardingState, STEPS, type OnboardingStep } from "./state";
export { StartOverDialog } from "./StartOverDialog";
