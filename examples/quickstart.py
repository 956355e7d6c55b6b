"""Quick start: import varnel and show its version."""
import varnel

print(f"varnel {varnel.__version__}")
