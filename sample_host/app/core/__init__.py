"""Core services of the agent application: models, configuration, tools."""
