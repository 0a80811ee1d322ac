# The servers under hostile load.
