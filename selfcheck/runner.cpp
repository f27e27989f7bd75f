// Placeholder until the check runner lands.
