# The clients under hostile load.
