"""Web front of the agent application: the admin API and its static pages."""
